export * from './speakers';
export * from './edits';
export * from './intervals';
